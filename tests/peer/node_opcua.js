// node-opcua without its slow key check at load (skip_key_check.js). Require this file instead
// of "node-opcua".
"use strict";

require("./skip_key_check")(require("node:path").join(__dirname, "node_modules"));

module.exports = require("node-opcua");
