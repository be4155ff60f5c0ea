#pragma once
#include "velkor/v1/b.h"
