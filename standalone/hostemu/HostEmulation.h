// The emulated host as the command-line tool uses it: the loaded module, the session
// that plays the host, and what its commands take and give back. The tests' checking
// host is CheckingHostSession.h.
#pragma once

#include "standalone/hostemu/HostCommands.h"
#include "standalone/hostemu/HostSession.h"
#include "standalone/hostemu/HostValues.h"
#include "standalone/hostemu/PluginModule.h"
