#include "velkor/gen/beta/detail.h"
