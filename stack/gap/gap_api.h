// GAP initialisation, called by the stack task.
#pragma once

void GAP_Init();
