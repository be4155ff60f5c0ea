#include "velkor/v100/session.h"
