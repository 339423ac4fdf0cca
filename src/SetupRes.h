// Resource ids of Setup.exe, shared by Setup.rc and the wizard window.
#pragma once

// Speed button glyphs: 32 x 16, 16 colours, normal and disabled picture side by side.
#define IDB_BROWSE 101
#define IDB_BACK 102
#define IDB_NEXT 103
#define IDB_FINISH 104
