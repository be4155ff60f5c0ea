
>
inputPlaceholder*
dtype0*
shape:


#
	depthwiseSquareinput*
T0
%
	pointwiseSqrt	depthwise*
T0