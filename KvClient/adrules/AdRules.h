#pragma once
#include "adclass/AdRules.h"
