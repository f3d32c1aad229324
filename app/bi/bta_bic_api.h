// Imaging client module initialisation, called by the stack task.
#pragma once

void BTA_BicInit();
