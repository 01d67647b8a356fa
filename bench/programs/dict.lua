local n = 900000
local d, i = {}, 0
while i < n do
  d[i] = i * 2
  i = i + 1
end
local total = 0
i = 0
while i < n do
  total = total + d[i]
  i = i + 1
end
print(total)
