#include "velkor/gen/beta.h"
