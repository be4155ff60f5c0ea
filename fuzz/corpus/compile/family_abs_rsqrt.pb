
>
inputPlaceholder*
dtype0*
shape:


 
	depthwiseAbsinput*
T0
&
	pointwiseRsqrt	depthwise*
T0