// The whole automation layer.
#pragma once
#include "kvx/automation/com.h"
#include "kvx/automation/com_error.h"
#include "kvx/automation/korvex.h"
#include "kvx/automation/typelib.h"
#include "kvx/automation/types.h"
#include "kvx/automation/variant.h"
