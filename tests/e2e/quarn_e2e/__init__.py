"""The world an end-to-end case or a benchmark runs in, in parts that each start and end their
own processes."""
