/* A name outside the table. */
x = touch_marker(1)
