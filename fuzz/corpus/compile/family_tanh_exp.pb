
>
inputPlaceholder*
dtype0*
shape:


!
	depthwiseTanhinput*
T0
$
	pointwiseExp	depthwise*
T0