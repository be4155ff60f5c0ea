#pragma once
#include "velkor/common/a.h"
