#pragma once
#include "velkor/v150/layerset.h"
