#pragma once
#include "velkor/gen/alpha/part.h"
