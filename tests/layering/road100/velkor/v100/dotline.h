#pragma once
#include "velkor/kit/layerroad.h"
