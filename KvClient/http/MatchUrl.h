#pragma once
#include "adclass/MatchUrl.h"
