// PAN initialisation, called by the stack task.
#pragma once

void PAN_Init();
