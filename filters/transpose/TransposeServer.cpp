// What transpose.dll serves.
#include "common/SampleServer.h"
#include "transpose/Transpose.h"

SAMPLE_FILTER_SERVER(Transpose, CLSID_Transpose, CLSID_TransposePage, "Transpose")
