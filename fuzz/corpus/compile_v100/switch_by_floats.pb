
2
xPlaceholder*
dtype0*
shape
:

swSwitchxx*
T0

fRelusw*
T0

tNegsw:1*
T0
$
outMergeft*
N*
T0