// DUN initialisation, called by the stack task.
#pragma once

void DUN_Init();
