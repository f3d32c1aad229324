// AVRCP initialisation, called by the stack task.
#pragma once

void AVRC_Init();
