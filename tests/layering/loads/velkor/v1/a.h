#pragma once
#include "velkor/v1/b.h"
#include "velkor/v1/c.h"
#include "velkor/v1/kit.h"
