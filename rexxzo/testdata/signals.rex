/* Looks at the signal handlers from inside a function. */
call test_signals
