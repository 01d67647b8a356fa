local n = 600000
local nums, i = {}, 0
while i < n do
  nums[#nums + 1] = tostring(i)
  i = i + 1
end
local text = table.concat(nums, " ")
local parts = {}
for piece in string.gmatch(text .. " ", "(.-) ") do parts[#parts + 1] = piece end
local joined = table.concat(parts, ",")
local replaced = string.gsub(joined, "1", "one")
print(#text .. " " .. #parts .. " " .. #joined .. " " .. #replaced)
