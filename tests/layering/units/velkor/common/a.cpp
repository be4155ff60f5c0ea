#include "velkor/common/a.h"
#include "velkor/common/b.h"
