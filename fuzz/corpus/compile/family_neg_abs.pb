
>
inputPlaceholder*
dtype0*
shape:


 
	depthwiseNeginput*
T0
$
	pointwiseAbs	depthwise*
T0