// The port test, all of it: the plan, the run, the outcomes, the results and the reports.
// No Qt: the Serial Ports window, the board's calibration popup and octa-porttest all build on
// it.
#pragma once

#include "engine.h"
#include "holders.h"
#include "outcome.h"
#include "plan.h"
#include "report.h"
#include "result.h"
#include "serial.h"
