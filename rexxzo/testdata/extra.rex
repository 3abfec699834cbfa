/* One argument too many. */
x = test_one(1, 2)
