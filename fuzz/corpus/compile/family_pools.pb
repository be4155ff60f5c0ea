
>
inputPlaceholder*
dtype0*
shape:


w
	depthwiseMaxPoolinput*
T0*
data_formatNHWC*
ksize
*
paddingVALID*
strides

{
	pointwiseAvgPool	depthwise*
T0*
data_formatNHWC*
ksize
*
paddingVALID*
strides
