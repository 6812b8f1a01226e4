module zorvane.local/tools/goast

go 1.19
