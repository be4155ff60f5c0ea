
>
inputPlaceholder*
dtype0*
shape:


!
	depthwiseReluinput*
T0
&
	pointwiseRelu6	depthwise*
T0