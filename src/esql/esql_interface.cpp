#include "esql/esql_interface.h"

// Lives for the whole process: logins of every thread attach to it.
CESqlInterface g_ESqlInterface;
