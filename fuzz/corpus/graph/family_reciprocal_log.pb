
>
inputPlaceholder*
dtype0*
shape:


'
	depthwise
Reciprocalinput*
T0
$
	pointwiseLog	depthwise*
T0