-- Lmod modulefile of the .tar.gz. It lies at
-- PREFIX/share/modulefiles/wavedemote/VERSION.lua and takes PREFIX from that
-- place, so the unpacked tree works wherever a site puts it. Through links
-- too: a site may point MODULEPATH at PREFIX/share/modulefiles, or link this
-- file (or its folder) into a central modulefiles tree; the file's real path,
-- with every link resolved, is what names the tree.
local real = abspath(myFileName()) or myFileName()
local prefix, found = real:gsub("/share/modulefiles/[^/]+/[^/]+$", "")
if found ~= 1 then
    LmodError("wavedemote: this modulefile is " .. real .. ", not PREFIX/share/modulefiles/wavedemote/"
        .. myModuleVersion() .. ".lua inside the unpacked .tar.gz, so it cannot find the tool")
end

whatis("Name: wavedemote")
whatis("Version: " .. myModuleVersion())
whatis("Description: converts TarvexNova raw files to the TarvexClassic layout")

help([[
wavedemote IN OUT converts a TarvexNova raw file into the TarvexClassic
layout. `man wavedemote` describes it; the README and the Slurm job-array
script are in ]] .. prefix .. [[/share/doc/wavedemote.
]])

prepend_path("PATH", pathJoin(prefix, "bin"))

-- Where MANPATH was unset or empty, man used its own search path. Setting it
-- to the tree's man pages alone would hide every other page, so then an
-- empty entry (man's own path) goes after them. Where MANPATH was set, its
-- entries stay as they were, an empty one too (Debian's Lmod profile starts
-- MANPATH as ":"). Unloading must undo only what loading did: whether the
-- empty entry was added is remembered in the environment, as MANPATH has it
-- by then whatever it was before.
local manpath_was_empty
if mode() == "unload" then
    manpath_was_empty = os.getenv("__WAVEDEMOTE_MANPATH_WAS_EMPTY") == "1"
else
    manpath_was_empty = (os.getenv("MANPATH") or "") == ""
end
prepend_path("MANPATH", pathJoin(prefix, "share/man"))
if manpath_was_empty then
    append_path("MANPATH", "")
    setenv("__WAVEDEMOTE_MANPATH_WAS_EMPTY", "1")
end
