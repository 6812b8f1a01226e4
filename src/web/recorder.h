// Test answer recorder; lives in base beside the request interface.
#pragma once

#include "base/httprecorder.h"
