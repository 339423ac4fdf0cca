// The application-wide cursors, as the installation asks for them.
#pragma once

enum TCursor : int {
    crDefault = 0,
    crHourGlass = -11,
};
