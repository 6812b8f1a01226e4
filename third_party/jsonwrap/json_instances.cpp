// The definitions of the instantiations json_instances.h declares.
#define ZV_JSON_INSTANCES_DEFINE 1
#include "json_instances.h"

ZV_JSON_INSTANCES(template)
