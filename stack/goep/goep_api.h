// GOEP initialisation, called by the stack task.
#pragma once

void GOEP_Init();
