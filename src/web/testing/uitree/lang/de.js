var ZorVaneLang_de={};
