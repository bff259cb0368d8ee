-- Lmod modulefile of the .tar.gz. It lies at
-- PREFIX/share/modulefiles/wavedemote/VERSION.lua and takes PREFIX from that
-- place, so the unpacked tree works wherever a site puts it: point
-- MODULEPATH at PREFIX/share/modulefiles (a copy or a link of this file
-- elsewhere would find the wrong prefix).
local prefix = myFileName():gsub("/share/modulefiles/[^/]+/[^/]+$", "")

whatis("Name: wavedemote")
whatis("Version: " .. myModuleVersion())
whatis("Description: converts TarvexNova raw files to the TarvexClassic layout")

help([[
wavedemote IN OUT converts a TarvexNova raw file into the TarvexClassic
layout. `man wavedemote` describes it; the README and the Slurm job-array
script are in ]] .. prefix .. [[/share/doc/wavedemote.
]])

prepend_path("PATH", pathJoin(prefix, "bin"))
prepend_path("MANPATH", pathJoin(prefix, "share/man"))
-- An empty entry stands for man's own search path: without it, setting
-- MANPATH where it was unset would hide every other man page.
append_path("MANPATH", "")
