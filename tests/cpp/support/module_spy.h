#ifndef OVREL_TESTS_MODULE_SPY_H_
#define OVREL_TESTS_MODULE_SPY_H_

#include <string>
#include <vector>

// The module unload functions the loader called, in order ("limits", "errors", ...).
// Filled through link-time wrappers of each module's unload function.
std::vector<std::string>& unloadedModules();

// Every module of the load chain, in load order, named as unloadedModules() names them.
const std::vector<std::string>& chainModules();

#endif
