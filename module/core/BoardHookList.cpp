/*
 * Fixes which board hooks run and in what order, ended by null.
 */
#include "module/core/BoardHooks.h"

const BoardHook kBoardHookList[] = {CpuInfoHook, PowerLimitHook, nullptr};
