// What echo.dll serves.
#include "common/SampleServer.h"
#include "echo/Echo.h"

SAMPLE_FILTER_SERVER(Echo, CLSID_Echo, CLSID_EchoPage, "Echo")
