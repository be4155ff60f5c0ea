
2
xPlaceholder*
dtype0*
shape
:

smSoftmaxx*
T0

logLogsm*
T0

ls
LogSoftmaxx*
T0
-
outAddlogls*
T0*
noterules