#pragma once
#include "velkor/v122/drivebase.h"
