/*
 * Defines the shared call table; its entries are null until assigned.
 */
#include "ZServerApi.h"

ZServerApi Q9RCalls = {};
