-- Random single byte ranges of one file, as a player seeking through a long recording asks:
-- every request takes a random length of 1 byte to MAX_LENGTH from a random start.
--
--   wrk -s range.lua URL -- FILE_SIZE MAX_LENGTH
local threads = 0

function setup(thread)
  threads = threads + 1
  thread:set("seed", threads)
end

function init(args)
  size = tonumber(args[1])
  max_length = math.min(tonumber(args[2]), size)
  -- Each thread its own sequence, so that the threads do not ask for the same ranges in step.
  math.randomseed(os.time() * 1000 + (seed or 0))
end

function request()
  local length = math.random(1, max_length)
  local first = math.random(0, size - length)
  return wrk.format(nil, nil, { ["Range"] = "bytes=" .. first .. "-" .. (first + length - 1) })
end
