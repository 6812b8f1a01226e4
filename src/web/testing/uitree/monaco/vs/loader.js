define("x",[],function(){});
