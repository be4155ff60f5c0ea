#include "velkor/gen/beta.h"
#include "velkor/gen/alpha.h"
