#pragma once
#include "velkor/v100/ops.h"
