#include "velkor/gen/alpha.h"
