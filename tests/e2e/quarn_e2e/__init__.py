"""The world an end-to-end case or a benchmark runs in (session), in peers that each start and
end their own processes: display, compositor, bus (with the notification service and the tray
host), webapp and program. vocabulary holds what cases, peers and benchmarks all speak;
chromium, what the benchmarks need to run Chromium's app mode beside the shell."""
