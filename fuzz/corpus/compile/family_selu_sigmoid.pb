
>
inputPlaceholder*
dtype0*
shape:


!
	depthwiseSeluinput*
T0
(
	pointwiseSigmoid	depthwise*
T0